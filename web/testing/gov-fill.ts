// The form filler and the PDF library it draws with, for the fill bench.
export { fillPdf } from "../surfaces/gov-forms/fill";
export { readMapping, place } from "../surfaces/gov-forms/mapping";
export * as pdfLib from "pdf-lib";
