// A file path from outside (a scan, a threat, a setting): isolated from the surrounding text so
// right-to-left characters in a file name cannot reorder what stands around it.
export function PathText({ path }: { path: string }) {
  return <bdi>{path}</bdi>;
}
