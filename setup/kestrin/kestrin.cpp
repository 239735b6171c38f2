// Device class installer: the library exists so that it builds and packages;
// its entry points come with the setup work.
