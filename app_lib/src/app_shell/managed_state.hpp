#pragma once

// The window shell's managed state: one shared value per type, registered by set-up and
// looked up by the command handlers and the exit sequence. Before a value is registered a
// lookup finds nothing.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>

namespace fakton::app_shell {

class ManagedState {
public:
    // A second value of the same type replaces nothing: the first stays.
    template <class T>
    bool put(std::shared_ptr<T> value) {
        std::unique_lock lock(mutex_);
        return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }

    template <class T>
    [[nodiscard]] std::shared_ptr<T> get() const {
        std::shared_lock lock(mutex_);
        auto found = values_.find(std::type_index(typeid(T)));
        if (found == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

private:
    mutable std::shared_mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace fakton::app_shell
