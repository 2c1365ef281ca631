#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/error.h"

namespace Corvane::Platform {

/// A map that keeps its entries in the order in which they were added, with keys compared by
/// exact equality. Keys are found through a hash index, so that filling a map of n entries (a
/// listing of n ports) costs n steps, not n squared. Safe to use from several threads; each call
/// is atomic on its own.
template <class K, class V>
class ordered_map {
  public:
    using entry = std::pair<K, V>;

    /// Adds an entry. Throws errc::invalid_argument when the key is present already.
    void Add(const K& key, V value) {
        std::lock_guard lock(mutex_);
        if (index_.find(key) != index_.end()) {
            throw hresult_error(errc::invalid_argument,
                                u"An item with the same key has already been added");
        }
        append(key, std::move(value));
    }

    /// Adds or replaces an entry; answers true when it replaced one. A replaced entry keeps its
    /// place in the order.
    bool Insert(const K& key, V value) {
        std::lock_guard lock(mutex_);
        const auto found = index_.find(key);
        if (found != index_.end()) {
            entries_[found->second].second = std::move(value);
            return true;
        }
        append(key, std::move(value));
        return false;
    }

    /// The value of a key, or nothing.
    std::optional<V> TryLookup(const K& key) const {
        std::lock_guard lock(mutex_);
        const auto found = index_.find(key);
        if (found == index_.end()) {
            return std::nullopt;
        }
        return entries_[found->second].second;
    }

    bool HasKey(const K& key) const {
        std::lock_guard lock(mutex_);
        return index_.find(key) != index_.end();
    }

    /// Removes an entry; answers whether the key was present.
    bool Remove(const K& key) {
        std::lock_guard lock(mutex_);
        const auto found = index_.find(key);
        if (found == index_.end()) {
            return false;
        }
        const std::size_t position = found->second;
        index_.erase(found);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
        // The entries after it moved up by one.
        for (std::size_t i = position; i < entries_.size(); ++i) {
            index_[entries_[i].first] = i;
        }
        return true;
    }

    void Clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
        index_.clear();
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
    void append(const K& key, V value) {
        entries_.emplace_back(key, std::move(value));
        try {
            index_.emplace(key, entries_.size() - 1);
        } catch (...) {
            entries_.pop_back();
            throw;
        }
    }

    mutable std::mutex mutex_;
    std::vector<entry> entries_;
    std::unordered_map<K, std::size_t> index_;  // key -> position in entries_
};

}  // namespace Corvane::Platform
