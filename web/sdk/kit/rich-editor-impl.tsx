// The block editor itself; only ever imported on demand.
import "@blocknote/core/fonts/inter.css";
import "@blocknote/mantine/style.css";
import { BlockNoteView } from "@blocknote/mantine";
import { useCreateBlockNote } from "@blocknote/react";
import { useEffect } from "react";
import type { RichEditorProps } from "./rich-editor";

export default function RichEditorImpl(props: RichEditorProps) {
  const editor = useCreateBlockNote({
    initialContent: Array.isArray(props.initialBlocks) && props.initialBlocks.length ? (props.initialBlocks as never) : undefined,
    uploadFile: props.uploadFile,
  });
  useEffect(() => {
    if (props.initialHtml && !(props.initialBlocks && props.initialBlocks.length)) {
      const blocks = editor.tryParseHTMLToBlocks(props.initialHtml);
      editor.replaceBlocks(editor.document, blocks);
    }
    // once, for the first content
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editor]);
  const dark = typeof document !== "undefined" && document.documentElement.dataset.theme !== "light";
  return (
    <div className={props.className ? `kit-rich-editor ${props.className}` : "kit-rich-editor"} data-rich-editor="ready">
      <BlockNoteView
        editor={editor}
        editable={props.editable ?? true}
        theme={dark ? "dark" : "light"}
        onChange={() => props.onChange?.({ blocks: editor.document as unknown[], html: editor.blocksToHTMLLossy(editor.document) })}
      />
    </div>
  );
}
