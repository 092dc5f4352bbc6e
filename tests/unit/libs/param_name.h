// Parameterised cases of the library tests carry a 'name': it names them in
// test listings and failures.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Names parameterised cases after their 'name' member.
struct ParamName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& param) const
    {
        return param.param.name;
    }
};

// Shows parameterised cases by name in test listings and failures.
template <class T>
    requires requires(const T& t) { t.name; }
void PrintTo(const T& param, std::ostream* os)
{
    *os << param.name;
}

}  // namespace
