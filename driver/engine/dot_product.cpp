/*
 * Picks the first kernel in table order whose required processor features are all present.
 */
#include "driver/engine/dot_product.h"

namespace quill::engine {

bool FirKernelAvailable(const FirKernel& kernel) {
    for (std::uint32_t bit = 0; bit < 32; ++bit) {
        // Bit n stands for the feature with value n; a mask of 0 passes without asking.
        if ((kernel.requiredFeatures >> bit & 1u) != 0 &&
            !kernel::IsProcessorFeaturePresent(static_cast<kernel::ProcessorFeature>(bit)))
            return false;
    }
    return true;
}

const FirKernel& BestFirKernel() {
    for (const FirKernel& kernel : kFirKernels)
        if (FirKernelAvailable(kernel)) return kernel;
    return kBaselineFirKernel;
}

}  // namespace quill::engine
