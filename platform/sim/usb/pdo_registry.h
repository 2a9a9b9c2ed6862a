// Which physical device objects of the USB bus driver stand for which simulated target,
// so that usb::TargetOf can answer for them and for nothing else.
#pragma once

#include <memory>

#include "platform/kernel/io.h"

namespace quill::sim::usb {

class SimTarget;

void RegisterPdo(kernel::DeviceObject* pdo, std::shared_ptr<SimTarget> target);
void UnregisterPdo(kernel::DeviceObject* pdo);

}  // namespace quill::sim::usb
