// Files inside shadow copies, for getting them back: where a path lies on its
// volume, what a copy holds at the same place, and copying one out as a new
// file. Inside a copy no name is ever followed through a link or junction: a
// junction there may lead back to the live drive, and what it leads to would
// pass for an old version. One header each by concern; this one gathers them.
#pragma once

#include "platform/snapfiles_read.h"
#include "platform/snapfiles_write.h"
#include "platform/tree_list.h"
