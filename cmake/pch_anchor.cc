// The one unit of each precompiled-header target (cmake/modules.cmake): the
// targets exist to build the headers every other target reuses.
