// The desktop this build of the pages serves: it picks the key names and the texts that name the
// desktop's own facilities. A macOS build ships "macos" here.
export const PLATFORM = "linux";
