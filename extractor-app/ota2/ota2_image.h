// OTA2 update images in serial flash. Each concern has its own header:
//   ota2_format.h    the flash areas, the image types and status values, the
//                    header records and their stored form, the CRC;
//   ota2_flash.h     reads, the crash-safe sector write, the header reads and
//                    writes, the status query;
//   ota2_validate.h  the validation rules;
//   ota2_staging.h   the staging writes, the staged status, the file store;
//   ota2_dump.h      the header dumps.
// This header brings them all in for the callers.
#pragma once

#include "ota2/ota2_dump.h"
#include "ota2/ota2_flash.h"
#include "ota2/ota2_format.h"
#include "ota2/ota2_staging.h"
#include "ota2/ota2_validate.h"
