// Protocol numbers shared by the writer and the reader.
#pragma once

constexpr int HIGHEST_PROTOCOL = 5;
constexpr int DEFAULT_PROTOCOL = 4;
