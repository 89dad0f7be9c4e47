// Com<T>: one reference to a COM object, released with its holder.
#ifndef TAMBRO_SOUND_OUTPUTS_WINDOWS_COM_H
#define TAMBRO_SOUND_OUTPUTS_WINDOWS_COM_H

namespace tambro {

template <class T>
class Com {
public:
    Com() = default;
    ~Com() { reset(); }
    Com(const Com &) = delete;
    Com &operator=(const Com &) = delete;

    T *operator->() const { return object_; }
    T *get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // For the calls that hand out a new reference through a pointer.
    void **out() {
        reset();
        return reinterpret_cast<void **>(&object_);
    }
    T **typed_out() {
        reset();
        return &object_;
    }
    void reset() {
        if (object_ != nullptr) object_->Release();
        object_ = nullptr;
    }

private:
    T *object_ = nullptr;
};

}  // namespace tambro

#endif
