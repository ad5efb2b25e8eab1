# The sensor-app in the target build: its firmware objects, its entry.
set(IMAGE_LIBRARY sensor_fw)
set(IMAGE_ENTRY ApplicationStart)
