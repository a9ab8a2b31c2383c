// The panel's copy of outside texts, for the label check: reads texts
// separated by NUL bytes from standard input and writes NerlaShownText of
// each, separated the same way.
#include "nerla-text.h"

#include <iostream>
#include <iterator>
#include <string>

int main()
{
	const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
	size_t start = 0;
	while (start <= input.size()) {
		size_t end = input.find('\0', start);
		if (end == std::string::npos)
			end = input.size();
		std::cout << NerlaShownText(input.substr(start, end - start));
		if (end < input.size())
			std::cout << '\0';
		start = end + 1;
	}
	return 0;
}
