/*
 * Ties a device's context to a reference-counted object that receives power changes. Create
 * returns it without a context, and Init then looks the context up through the device's record.
 * Until that succeeds, power changes only update the stored state and the last release frees just
 * the object.
 */
#include "driver/core/adapter_common.h"

#include <new>

#include "driver/core/device_context.h"
#include "driver/core/device_lifecycle.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/pool.h"

namespace quill::driver {

using namespace kernel;

AdapterCommon* AdapterCommon::Create() {
    void* memory = AllocatePool(PoolType::NonPagedNx, sizeof(AdapterCommon), PoolTag("PcCr"));
    return memory != nullptr ? new (memory) AdapterCommon() : nullptr;
}

NtStatus AdapterCommon::QueryInterface(const audio::Guid& iid, void** object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    // The class has two interface bases, so each cast picks a particular base address. IUnknown is
    // answered with the IAdapterCommon one each time, which keeps identity comparisons consistent.
    if (iid == audio::IID_IUnknown || iid == IID_IAdapterCommon) {
        *object = static_cast<IAdapterCommon*>(this);
    } else if (iid == audio::IID_IAdapterPowerManagement) {
        *object = static_cast<audio::IAdapterPowerManagement*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

std::uint32_t AdapterCommon::AddRef() { return references_.fetch_add(1) + 1; }

std::uint32_t AdapterCommon::Release() {
    // fetch_sub returns the old count, so 1 gives 0 here. The local is needed because the object
    // no longer exists after Destroy.
    const std::uint32_t left = references_.fetch_sub(1) - 1;
    if (left == 0) Destroy();
    return left;
}

NtStatus AdapterCommon::Init(audio::ResourceList*, DeviceObject* device) {
    QUILL_PAGED_CODE();
    DeviceRecord* record = RecordOf(device);
    context_ = record != nullptr ? record->context : nullptr;
    powerState_ = PowerDeviceD0;
    return STATUS_SUCCESS;
}

NtStatus AdapterCommon::QueryPowerChangeState(std::uint32_t newState) {
    return newState >= PowerDeviceD0 && newState <= PowerDeviceD3 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

NtStatus AdapterCommon::QueryDeviceCapabilities(audio::DeviceCapabilities* capabilities) {
    if (capabilities != nullptr) capabilities->surpriseRemovalOk = true;
    return STATUS_SUCCESS;
}

void AdapterCommon::PowerChangeState(std::uint32_t newState) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    // A repeated state is dropped, so two D0 calls power up once. D1 followed by D3 does call
    // PowerDownDevice twice.
    if (newState == powerState_ || newState < PowerDeviceD0 || newState > PowerDeviceD3) return;
    powerState_ = newState;
    if (context_ == nullptr) return;
    if (newState == PowerDeviceD0)
        PowerUpDevice(*context_);
    else
        PowerDownDevice(*context_);
}

void AdapterCommon::Destroy() {
    if (context_ != nullptr) TearDownDevice(*context_);
    // Teardown comes first, while context_ is still readable. The explicit destructor and FreePool
    // mirror the placement new in Create.
    this->~AdapterCommon();
    FreePool(this);
}

}  // namespace quill::driver
