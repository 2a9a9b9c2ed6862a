// Everything kernel code may use of the platform.
#pragma once

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/io.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/locks.h"
#include "platform/kernel/objects.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"
#include "platform/kernel/strings.h"
#include "platform/kernel/thread.h"
#include "platform/kernel/time.h"
#include "platform/kernel/timer.h"
#include "platform/kernel/user_buffer.h"
