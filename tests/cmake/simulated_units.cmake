# Read by ctest before it runs anything here: the suite drives simulated
# units only, never real ones a developer may have plugged in. The USB
# platform's tests choose the real (emulated) units themselves.
set(ENV{NUVARI_UNITS} sim)
