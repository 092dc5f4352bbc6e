#include "runtime/listener.h"
