#include <iterator>

#include "asio/class_factory.h"
#include "asio/driver_factory.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

// The one class this server creates: the driver object.
const FactoryTemplate kFactoryTemplates[] = {
    {u"QZ-7K", &kDriverClassId, &CreateAsioDriver, nullptr},
};
const int kFactoryTemplateCount = static_cast<int>(std::size(kFactoryTemplates));

}  // namespace quill::asio::QUILL_ASIO_VARIANT
