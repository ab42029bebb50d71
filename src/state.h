// The data folder and every file the program keeps in it, one header each in
// src/state/; this header gathers them, with the names of the product.
#pragma once

#include "product.h"

#include "state/activity_log.h"
#include "state/data_folder.h"
#include "state/data_format.h"
#include "state/drive_files.h"
#include "state/drive_list.h"
#include "state/file_names.h"
#include "state/key_values.h"
#include "state/settings.h"
#include "state/snapshot_ids.h"
#include "state/status_record.h"
#include "state/tallies.h"
