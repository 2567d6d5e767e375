// The records are plain values; this unit only anchors the library.
#include "kernel/values/records.h"
