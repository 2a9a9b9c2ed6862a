// How late something ran, in 100-ns units: fixed buckets of 10 µs up to 20 ms, so recording
// on the dispatch path neither allocates nor locks (the owner's lock covers it).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace quill::sim {

class LatencyHistogram {
public:
    static constexpr std::uint64_t kBucketUnits = 100;  // 10 µs
    static constexpr std::size_t kBuckets = 2000;       // the last also holds everything later

    void record(std::uint64_t units) {
        ++buckets_[std::min<std::uint64_t>(units / kBucketUnits, kBuckets - 1)];
        ++count_;
        max_ = std::max(max_, units);
    }

    std::uint64_t count() const { return count_; }
    std::uint64_t max() const { return max_; }
    // The upper edge of the bucket that holds the given fraction of the samples (0 when
    // there are none), never above the largest sample; beyond the last bucket, the largest.
    std::uint64_t percentile(double fraction) const {
        if (count_ == 0) return 0;
        const auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(count_ - 1)) + 1;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            seen += buckets_[i];
            if (seen >= wanted)
                return i + 1 == kBuckets ? max_ : std::min<std::uint64_t>((i + 1) * kBucketUnits, max_);
        }
        return max_;
    }

private:
    std::array<std::uint32_t, kBuckets> buckets_{};
    std::uint64_t count_ = 0;
    std::uint64_t max_ = 0;
};

}  // namespace quill::sim
