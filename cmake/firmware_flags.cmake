# Flags every firmware translation unit is built with, on the host and in the
# target build: the target has no exception runtime, no RTTI and no heap.
set(FIRMWARE_CXX_FLAGS -fno-exceptions -fno-rtti -Wall -Wextra -Werror
    -Wshadow -Wformat=2 -Wno-format-nonliteral)
