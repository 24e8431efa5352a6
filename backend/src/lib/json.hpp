#pragma once
// Records serialise their keys in field order (Json); objects assembled as maps
// serialise their keys in byte order (MapJson).
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
using MapJson = nlohmann::json;
