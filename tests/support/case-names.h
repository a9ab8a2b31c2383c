// Names of parameterised test cases from the case's own `what`, as gtest
// accepts them: letters, digits and underscores.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

struct NameByWhat {
	template<typename Case>
	std::string operator()(const ::testing::TestParamInfo<Case> &info) const
	{
		std::string name = info.param.what;
		for (char &ch : name)
			if (!std::isalnum(static_cast<unsigned char>(ch)))
				ch = '_';
		return name;
	}
};

// The same with the case's index after it, for tables whose `what`s repeat.
struct NameByWhatAndIndex {
	template<typename Case>
	std::string operator()(const ::testing::TestParamInfo<Case> &info) const
	{
		return NameByWhat()(info) + "_" + std::to_string(info.index);
	}
};
