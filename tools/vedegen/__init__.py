"""The generator's modules: the description model (model), the bits of the
type runtime's records (flags), the record builder (records), the C++
emitters (header, source) and the registration of the units (registration).
tools/vedegen.py is the command line over them."""
