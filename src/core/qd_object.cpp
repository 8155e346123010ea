#include "core/qd_object.h"

#include <cstring>
#include <typeinfo>

namespace QD {

const char* Object::className() const {
    const char* name = typeid(*this).name();
    const char* p = name + std::strlen(name);
    while (p > name && !(p[-1] >= '0' && p[-1] <= '9'))
        --p;
    return p == name ? name : p;
}

} // namespace QD
