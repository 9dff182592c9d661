# MDEC decoder.
list(APPEND VOR_DEVICES_SOURCES mdec.cpp)
