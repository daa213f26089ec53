// Reading an update check's error: a release without a build for this platform means "already latest".

export function meansNoPlatformBuild(errorText) {
  return /fallback platform|no platforms|platform[\s\S]*not[\s\S]*found/i.test(String(errorText));
}
