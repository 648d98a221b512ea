#include "lib/answer.hpp"
