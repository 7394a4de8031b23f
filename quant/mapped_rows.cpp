#include "quant/mapping.h"

#include <atomic>

namespace huetrim {

namespace {

std::atomic<MappedRowsObserver*> g_mappedRows{nullptr};

}  // namespace

void SetMappedRowsObserver(MappedRowsObserver* observer) noexcept {
  g_mappedRows.store(observer, std::memory_order_release);
}

MappedRowsObserver* CurrentMappedRowsObserver() noexcept {
  return g_mappedRows.load(std::memory_order_acquire);
}

}  // namespace huetrim
