// Nothing of its own: every export of this library is forwarded (see the .def file).
