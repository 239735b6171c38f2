// Device property-page provider: the library exists so that it builds and
// packages; its pages come with the setup work.
