# Writes INPUT as a C++ character array kChartJs in the header OUTPUT.
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," content "${content}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}.\n#pragma once\nstatic const char kChartJs[] = {${content} 0};\n")
