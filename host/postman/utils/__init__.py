# Compiled helpers of this package (the `helper` extension module) are built
# separately and installed next to this file; nothing here may define them.
