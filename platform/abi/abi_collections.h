#pragma once

// The generic collection objects: a map (IMap + IIterable) over an ordered_map, a read-only view
// (IMapView + IIterable) over any source of entries, an iterator and a key/value pair. One
// instantiation per key/value type pair, described by a `Types` structure:
//
//   using pair = ...; using iterator = ...; using iterable = ...; using view = ...;  // C types
//   using map = ...;            // only for instantiations that have a map
//   using key = ...; using value = ...;  // conversions (string_value, ...)
//   static constexpr std::u16string_view map_name, view_name, pair_name, iterator_name;
//
// A conversion structure has `cpp` (the C++ type), `abi` (the C type), `from_abi` (throws
// hresult_error for a value that cannot be used), `to_abi` (a new handle or counted reference)
// and `release_abi`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/abi/abi_interfaces.h"
#include "platform/abi/abi_string.h"
#include "platform/abi/com_object.h"
#include "platform/runtime/ordered_map.h"

namespace Corvane::Abi {

/// Strings as keys or values: a handle borrowed in, a new handle out.
struct string_value {
    using cpp = std::u16string;
    using abi = HSTRING;
    static cpp from_abi(HSTRING string) { return cpp(view_of(string)); }
    static HSTRING to_abi(const cpp& value) { return make_hstring(value); }
    static void release_abi(HSTRING string) noexcept { WindowsDeleteString(string); }
};

inline HRESULT key_not_found() {
    return record_failure(E_BOUNDS, u"The key is not present in the map");
}

/// Writes a converted value into an answer location; a null location drops it.
template <class Conversion>
void answer(typename Conversion::abi* location, const typename Conversion::cpp& value) {
    if (location) {
        *location = Conversion::to_abi(value);
    }
}

/// One entry, as its own object.
template <class Types>
class key_value_pair_object final
    : public implements<key_value_pair_object<Types>, typename Types::pair> {
  public:
    using K = typename Types::key;
    using V = typename Types::value;

    key_value_pair_object(typename K::cpp key, typename V::cpp value)
        : key_(std::move(key)), value_(std::move(value)) {}

    HRESULT get_Key(typename K::abi* key) {
        clear(key);
        answer<K>(key, key_);
        return S_OK;
    }
    HRESULT get_Value(typename V::abi* value) {
        clear(value);
        answer<V>(value, value_);
        return S_OK;
    }
    std::u16string_view runtime_class_name() const noexcept override { return Types::pair_name; }

  private:
    const typename K::cpp key_;
    const typename V::cpp value_;
};

/// A position in a copy of the entries, taken when the iterator was made: a map changed while it
/// is walked neither invalidates it nor changes what it walks.
template <class Types>
class iterator_object final : public implements<iterator_object<Types>, typename Types::iterator> {
  public:
    using K = typename Types::key;
    using V = typename Types::value;
    using entries = std::vector<std::pair<typename K::cpp, typename V::cpp>>;
    using pair_interface = typename Types::pair;

    explicit iterator_object(entries items) : items_(std::move(items)) {}

    HRESULT get_Current(pair_interface** current) {
        clear(current);
        std::lock_guard lock(mutex_);
        if (at_ >= items_.size()) {
            return record_failure(E_BOUNDS, u"The iterator is past the last entry");
        }
        if (current) {
            *current = make_pair(at_);
        }
        return S_OK;
    }
    HRESULT get_HasCurrent(std::uint8_t* has_current) {
        std::lock_guard lock(mutex_);
        if (has_current) {
            *has_current = at_ < items_.size();
        }
        return S_OK;
    }
    HRESULT MoveNext(std::uint8_t* has_current) {
        std::lock_guard lock(mutex_);
        if (at_ < items_.size()) {
            ++at_;
        }
        if (has_current) {
            *has_current = at_ < items_.size();
        }
        return S_OK;
    }
    HRESULT GetMany(std::uint32_t capacity, pair_interface** items, std::uint32_t* actual) {
        clear(actual);
        if (items == nullptr && capacity != 0) {
            return record_failure(E_POINTER, u"GetMany was given no array for its entries");
        }
        std::lock_guard lock(mutex_);
        std::uint32_t copied = 0;
        try {
            while (copied < capacity && at_ + copied < items_.size()) {
                items[copied] = make_pair(at_ + copied);
                ++copied;
            }
        } catch (...) {
            // What was copied is released, so that a failure hands the host nothing to free.
            for (std::uint32_t i = 0; i < copied; ++i) {
                items[i]->lpVtbl->Release(items[i]);
                items[i] = nullptr;
            }
            throw;
        }
        at_ += copied;
        if (actual) {
            *actual = copied;
        }
        return S_OK;
    }
    std::u16string_view runtime_class_name() const noexcept override {
        return Types::iterator_name;
    }

  private:
    pair_interface* make_pair(std::size_t index) {
        auto pair = make<key_value_pair_object<Types>>(items_[index].first, items_[index].second);
        return pair->template detach_as<pair_interface>();
    }

    std::mutex mutex_;
    const entries items_;
    std::size_t at_ = 0;
};

/// A source of entries over an ordered_map, shared with whoever else holds the map.
template <class K, class V>
struct ordered_map_source {
    std::shared_ptr<Platform::ordered_map<K, V>> map;

    std::size_t size() const { return map->Size(); }
    std::optional<V> lookup(const K& key) const { return map->TryLookup(key); }
    bool has_key(const K& key) const { return map->HasKey(key); }
    std::vector<std::pair<K, V>> entries() const { return map->Entries(); }
};

/// A source of entries over a std::map that `owner` keeps alive and never changes.
template <class K, class V, class Map>
struct fixed_map_source {
    std::shared_ptr<const void> owner;
    const Map* map;

    std::size_t size() const { return map->size(); }
    std::optional<V> lookup(const K& key) const {
        auto found = map->find(key);
        if (found == map->end()) {
            return std::nullopt;
        }
        return found->second;
    }
    bool has_key(const K& key) const { return map->contains(key); }
    std::vector<std::pair<K, V>> entries() const { return {map->begin(), map->end()}; }
};

/// The answer of First, shared by maps and views.
template <class Types, class Source>
typename Types::iterator* first_of(const Source& source) {
    auto iterator = make<iterator_object<Types>>(source.entries());
    return iterator->template detach_as<typename Types::iterator>();
}

inline std::uint32_t size_of(std::size_t size) {
    if (size > UINT32_MAX) {
        throw Platform::hresult_error(E_BOUNDS, u"The map has more entries than a size can count");
    }
    return static_cast<std::uint32_t>(size);
}

/// The reading slots a map and its view share, over the source they read.
template <class Types, class Source>
struct map_reads {
    using K = typename Types::key;
    using V = typename Types::value;

    static HRESULT lookup(const Source& source, typename K::abi key, typename V::abi* value) {
        clear(value);
        auto found = source.lookup(K::from_abi(key));
        if (!found) {
            return key_not_found();
        }
        answer<V>(value, *found);
        return S_OK;
    }
    static HRESULT size(const Source& source, std::uint32_t* size) {
        const auto count = size_of(source.size());
        if (size) {
            *size = count;
        }
        return S_OK;
    }
    static HRESULT has_key(const Source& source, typename K::abi key, std::uint8_t* found) {
        const bool present = source.has_key(K::from_abi(key));
        if (found) {
            *found = present;
        }
        return S_OK;
    }
};

/// A read-only view of a source's entries.
template <class Types, class Source>
class map_view_object final : public implements<map_view_object<Types, Source>,
                                                typename Types::view, typename Types::iterable> {
  public:
    using K = typename Types::key;
    using V = typename Types::value;
    using view_interface = typename Types::view;
    using reads = map_reads<Types, Source>;

    explicit map_view_object(Source source) : source_(std::move(source)) {}

    HRESULT Lookup(typename K::abi key, typename V::abi* value) {
        return reads::lookup(source_, key, value);
    }
    HRESULT get_Size(std::uint32_t* size) { return reads::size(source_, size); }
    HRESULT HasKey(typename K::abi key, std::uint8_t* found) {
        return reads::has_key(source_, key, found);
    }
    // Splitting is an optimisation a view may decline: both halves null means "walk it whole".
    HRESULT Split(view_interface** first, view_interface** second) {
        clear(first);
        clear(second);
        return S_OK;
    }
    HRESULT First(typename Types::iterator** first) {
        clear(first);
        if (first) {
            *first = first_of<Types>(source_);
        }
        return S_OK;
    }
    std::u16string_view runtime_class_name() const noexcept override { return Types::view_name; }

  private:
    const Source source_;
};

/// A map that changes the ordered_map it was made over: the object's owner sees every Insert,
/// Remove and Clear.
template <class Types>
class map_object final
    : public implements<map_object<Types>, typename Types::map, typename Types::iterable> {
  public:
    using K = typename Types::key;
    using V = typename Types::value;
    using source = ordered_map_source<typename K::cpp, typename V::cpp>;
    using reads = map_reads<Types, source>;

    explicit map_object(
        std::shared_ptr<Platform::ordered_map<typename K::cpp, typename V::cpp>> map)
        : source_{std::move(map)} {}

    HRESULT Lookup(typename K::abi key, typename V::abi* value) {
        return reads::lookup(source_, key, value);
    }
    HRESULT get_Size(std::uint32_t* size) { return reads::size(source_, size); }
    HRESULT HasKey(typename K::abi key, std::uint8_t* found) {
        return reads::has_key(source_, key, found);
    }
    HRESULT GetView(typename Types::view** view) {
        clear(view);
        if (view) {
            auto made = make<map_view_object<Types, source>>(source_);
            *view = made->template detach_as<typename Types::view>();
        }
        return S_OK;
    }
    HRESULT Insert(typename K::abi key, typename V::abi value, std::uint8_t* replaced) {
        clear(replaced);
        // The value is converted first: a value that cannot be used changes nothing.
        auto converted = V::from_abi(value);
        const bool existed = source_.map->Insert(K::from_abi(key), std::move(converted));
        if (replaced) {
            *replaced = existed;
        }
        return S_OK;
    }
    HRESULT Remove(typename K::abi key) {
        if (!source_.map->Remove(K::from_abi(key))) {
            return key_not_found();
        }
        return S_OK;
    }
    HRESULT Clear() {
        source_.map->Clear();
        return S_OK;
    }
    HRESULT First(typename Types::iterator** first) {
        clear(first);
        if (first) {
            *first = first_of<Types>(source_);
        }
        return S_OK;
    }
    std::u16string_view runtime_class_name() const noexcept override { return Types::map_name; }

  private:
    const source source_;
};

}  // namespace Corvane::Abi
