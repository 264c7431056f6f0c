// The track file's reader lives in formats/ beside its writer; this name
// stays for the track view's include until that file is next changed.
#pragma once

#include "formats/trackcsv.h"
