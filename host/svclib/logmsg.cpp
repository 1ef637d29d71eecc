// TEMPORARY: replaced by the service library's trace.
#include "logmsg.h"
