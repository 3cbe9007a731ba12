// The program's version as the build was given it (the project's version): shown before the
// first status arrives and carried by the preview's sample status.
declare const __QUENVOR_VERSION__: string;

export const BUILD_VERSION: string = __QUENVOR_VERSION__;
