#pragma once
// The one owner of every handle the project opens: move-only, closes what it holds exactly once.
// Needs no Windows header, so its behaviour is tested with a fake kind of handle as well.

// Traits describes one kind of handle:
//   using Value = ...;                      the raw handle type
//   static Value Empty() noexcept;          what an empty owner holds: the value the kind's
//                                           opening functions give on failure
//   static bool IsValid(Value) noexcept;    false for every value of the kind that is no handle
//   static void Close(Value) noexcept;      called only for a valid value
template <typename Traits>
class UniqueHandle {
public:
    using Value = typename Traits::Value;

    UniqueHandle() noexcept : m_value(Traits::Empty()) {}
    explicit UniqueHandle(Value value) noexcept : m_value(value) {}
    ~UniqueHandle() { Reset(); }

    UniqueHandle(UniqueHandle&& other) noexcept : m_value(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Value Get() const noexcept { return m_value; }
    bool IsValid() const noexcept { return Traits::IsValid(m_value); }
    // Hands the handle to the caller, who closes it; the owner is empty afterwards.
    Value Release() noexcept {
        const Value value = m_value;
        m_value = Traits::Empty();
        return value;
    }
    // Closes what is held and takes value.
    void Reset(Value value = Traits::Empty()) noexcept {
        const Value old = m_value;
        m_value = value;
        if (Traits::IsValid(old)) Traits::Close(old);
    }
    // For a function that returns its handle through an out-parameter: closes what is held
    // first, so the new handle cannot overwrite one that would then leak.
    Value* Out() noexcept {
        Reset();
        return &m_value;
    }

private:
    static_assert(noexcept(Traits::Close(Traits::Empty())), "closing must not throw");
    Value m_value;
};
