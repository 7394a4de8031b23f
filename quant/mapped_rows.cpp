/*
 * Holds the one process-wide observer that PixelPass looks up once per pass; the latest
 * registration to attach replaces any other.
 */
#include "quant/mapping.h"

#include <atomic>

namespace huetrim {

namespace {

std::atomic<MappedRowsObserver*> g_mappedRows{nullptr};

}  // namespace

void MappedRowsRegistration::attach(MappedRowsObserver* observer) noexcept {
  detach();
  observer_ = observer;
  g_mappedRows.store(observer, std::memory_order_release);
}

void MappedRowsRegistration::detach() noexcept {
  if (observer_ != nullptr) {
    MappedRowsObserver* expected = observer_;
    // Clears the slot only while it still holds this observer, so detaching late leaves a newer
    // registration's observer in place.
    g_mappedRows.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    observer_ = nullptr;
  }
}

MappedRowsObserver* CurrentMappedRowsObserver() noexcept {
  return g_mappedRows.load(std::memory_order_acquire);
}

}  // namespace huetrim
