// The generic JSON value: null, boolean, three number classes (unsigned, negative, float),
// string, array, and objects ordered by the byte order of their keys.
#pragma once

#include <nlohmann/json.hpp>

namespace tarn::json {

// nlohmann's default object is a std::map<std::string, ...>: byte-ordered keys, one value per key.
// Its number classes match ours: number_unsigned (0 and up), number_integer (negative) and
// number_float. Never use its parse()/dump() on the wire: see read.hpp and write.hpp.
using Value = nlohmann::json;
using Object = Value::object_t;
using Array = Value::array_t;

} // namespace tarn::json
