#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace Corvane::Platform {

/// A map that keeps its entries in the order in which they were added, with keys compared by
/// exact equality. Safe to use from several threads; each call is atomic on its own.
template <class K, class V>
class ordered_map {
  public:
    using entry = std::pair<K, V>;

    /// Adds an entry. Throws errc::invalid_argument when the key is present already.
    void Add(const K& key, V value) {
        std::lock_guard lock(mutex_);
        if (find(key) != entries_.end()) {
            throw hresult_error(errc::invalid_argument,
                                u"An item with the same key has already been added");
        }
        entries_.emplace_back(key, std::move(value));
    }

    /// Adds or replaces an entry; answers true when it replaced one. A replaced entry keeps its
    /// place in the order.
    bool Insert(const K& key, V value) {
        std::lock_guard lock(mutex_);
        auto found = find(key);
        if (found != entries_.end()) {
            found->second = std::move(value);
            return true;
        }
        entries_.emplace_back(key, std::move(value));
        return false;
    }

    /// The value of a key, or nothing.
    std::optional<V> TryLookup(const K& key) const {
        std::lock_guard lock(mutex_);
        auto found = find(key);
        if (found == entries_.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    bool HasKey(const K& key) const {
        std::lock_guard lock(mutex_);
        return find(key) != entries_.end();
    }

    /// Removes an entry; answers whether the key was present.
    bool Remove(const K& key) {
        std::lock_guard lock(mutex_);
        auto found = find(key);
        if (found == entries_.end()) {
            return false;
        }
        entries_.erase(found);
        return true;
    }

    void Clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

    std::size_t Size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    /// A copy of the entries, in order.
    std::vector<entry> Entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

  private:
    auto find(const K& key) {
        return std::find_if(entries_.begin(), entries_.end(),
                            [&](const entry& e) { return e.first == key; });
    }
    auto find(const K& key) const {
        return std::find_if(entries_.begin(), entries_.end(),
                            [&](const entry& e) { return e.first == key; });
    }

    mutable std::mutex mutex_;
    std::vector<entry> entries_;
};

}  // namespace Corvane::Platform
