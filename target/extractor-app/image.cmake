# The extractor-app in the target build: its firmware objects, its entry
# (the platform's application thread runs it).
set(IMAGE_LIBRARY extractor_fw)
set(IMAGE_ENTRY application_start)
