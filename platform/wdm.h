// Everything the driver uses of the kernel: include this one header.
#pragma once

#include "platform/ex.h"
#include "platform/io.h"
#include "platform/ke.h"
#include "platform/mm.h"
#include "platform/nt.h"
#include "platform/po.h"
#include "platform/rtl_time.h"
#include "platform/srb.h"
#include "platform/zw.h"
