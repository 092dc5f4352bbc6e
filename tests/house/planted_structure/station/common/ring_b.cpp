#include "common/ring_b.h"
#include "common/ring_a.h"
