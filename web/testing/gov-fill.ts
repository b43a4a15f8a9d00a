// The form filler, its failure texts and the PDF library it draws with, for
// the fill bench and the tests.
export { fillPdf, fillFailureText } from "../surfaces/gov-forms/fill";
export { readMapping, place } from "../surfaces/gov-forms/mapping";
export * as pdfLib from "pdf-lib";
