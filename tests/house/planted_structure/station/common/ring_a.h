#pragma once
#include "common/ring_b.h"
