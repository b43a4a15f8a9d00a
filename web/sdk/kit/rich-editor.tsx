// The block editor, loaded the first time a chip shows one (or asks for it
// ahead with preloadRichEditor).
import { lazy, Suspense, type ComponentType } from "react";

export interface RichEditorProps {
  initialHtml?: string;
  initialBlocks?: unknown[];
  onChange?: (value: { blocks: unknown[]; html: string }) => void;
  editable?: boolean;
  uploadFile?: (file: File) => Promise<string>;
  className?: string;
}

let loading: Promise<{ default: ComponentType<RichEditorProps> }> | null = null;
export function preloadRichEditor() {
  loading ??= import("./rich-editor-impl");
  return loading;
}

const Lazy = lazy(() => preloadRichEditor());

export function RichEditor(props: RichEditorProps) {
  return (
    <Suspense fallback={<div className="kit-rich-editor kit-rich-editor--loading">Loading…</div>}>
      <Lazy {...props} />
    </Suspense>
  );
}
