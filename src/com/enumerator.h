// A COM enumerator over a snapshot of items.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "com/boundary.h"
#include "com/object.h"

// `Item` owns one element and `Element` is the form that the caller receives; a HandOver overload joins the two.
template <typename Interface, typename Element, typename Item>
class Enumerator final : public ComObject<Interface> {
 public:
  using Items = std::shared_ptr<const std::vector<Item>>;

  explicit Enumerator(std::vector<Item> items) : items_(std::make_shared<std::vector<Item>>(std::move(items))) {}
  // Serves Clone: the copy shares the unchangeable items but moves its own position.
  Enumerator(Items items, size_t position) : items_(std::move(items)), position_(position) {}

  STDMETHODIMP Next(ULONG wanted, Element* elements, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    // `fetched` may be NULL only when at most one element is wanted, since the return code then
    // tells the whole count.
    if (!elements || (wanted > 1 && !fetched)) return E_POINTER;
    const ULONG count = Available(wanted);
    for (ULONG i = 0; i < count; ++i) {
      // HandOver takes the item by value, so the caller owns a copy and the snapshot stays whole
      // for Reset and for clones.
      HandOver(&elements[i], (*items_)[position_++]);
    }
    if (fetched) *fetched = count;
    return count == wanted ? S_OK : S_FALSE;
  }

  STDMETHODIMP Skip(ULONG wanted) override {
    const ULONG count = Available(wanted);
    position_ += count;
    return count == wanted ? S_OK : S_FALSE;
  }

  STDMETHODIMP Reset() override {
    position_ = 0;
    return S_OK;
  }

  STDMETHODIMP Clone(Interface** copy) override {
    return Return(copy, [this] { return MakeObject<Enumerator>(items_, position_); });
  }

 private:
  ULONG Available(ULONG wanted) const {
    // `position_` never exceeds the size, so the subtraction cannot wrap. With 5 items at position
    // 3, a wish for 4 gives 2, and Next and Skip return S_FALSE.
    return static_cast<ULONG>(std::min<size_t>(wanted, items_->size() - position_));
  }

  Items items_;
  size_t position_ = 0;
};
