// URL Pattern Standard: see pattern.hpp.
