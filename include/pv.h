/* The counter facility: records and calls. */
#ifndef PV_H
#define PV_H

#include "pvw2.h"
#include "pvwxport.h"

#endif /* PV_H */
