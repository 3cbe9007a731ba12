// Texts and paths from outside, with every invisible or text-changing character shown as a marker.
import { visible_parts } from "../rules/visible_text";

/**
 * A text from outside (the service, the desktop program, a file name) as the user should see
 * it: every invisible or text-changing character is drawn as a boxed marker ("U+202E") of its
 * own class, so it neither acts on the text nor reads as part of it. Plain text otherwise.
 */
export function ShownText({ text }: { text: string }) {
  return (
    <>
      {visible_parts(text).map((part, index) =>
        part.kind === "text" ? (
          part.text
        ) : (
          <span key={index} className="hidden-char" role="img" aria-label={part.description} title={part.description}>
            {part.label}
          </span>
        ),
      )}
    </>
  );
}

/**
 * A file path: shown as `ShownText` and isolated from the surrounding text, so right-to-left
 * letters in a file name cannot reorder what stands around it.
 */
export function PathText({ path }: { path: string }) {
  return (
    <bdi>
      <ShownText text={path} />
    </bdi>
  );
}
