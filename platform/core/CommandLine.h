// The program's command line as numbered parameters.
#pragma once

#include <string>
#include <vector>

// Parameter 0 is the program's own path; 1..ParamCount() are the arguments,
// empty arguments left out.
int ParamCount();
std::string ParamStr(int aIndex); // empty outside 0..ParamCount()

// Takes main()'s arguments; parameter 0 becomes the running executable's absolute path.
void SetCommandLine(int argc, char** argv);
// Sets the parameters directly (tests): aParams[0] is parameter 0.
void SetParams(const std::vector<std::string>& aParams);
