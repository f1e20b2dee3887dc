// SPDX-License-Identifier: Apache-2.0
#include "platform/transport/frame_reader.h"

namespace quarnel {

status_t FrameReader::next(wire::FrameView* frame, const uint8_t** bytes, size_t* size) {
    size_t consumed = 0;
    const status_t decoded = wire::nextFrame(in_.data() + used_, in_.size() - used_, frame, &consumed);
    if (decoded != OK) return decoded;
    if (bytes != nullptr) *bytes = in_.data() + used_;
    if (size != nullptr) *size = consumed;
    used_ += consumed;
    return OK;
}

void FrameReader::compact() {
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(used_));
    used_ = 0;
    if (in_.empty() && in_.capacity() > wire::kKeepBuffer) std::vector<uint8_t>().swap(in_);
}

void FrameReader::clear() {
    // The memory stays until the next compact(): a frame taken may still
    // be in use by whoever called clear().
    in_.clear();
    used_ = 0;
}

}  // namespace quarnel
