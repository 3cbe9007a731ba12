// The folder walker moved to the core's platform layer (the command-line scanner walks too);
// this keeps the service's existing includes working.
#pragma once

#include "platform/dir_walker.h"
